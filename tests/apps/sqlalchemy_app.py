"""SQLAlchemy: its Cython 3 extensions, and the dialect and driver named in
the URL (sqlite:// -> sqlalchemy.dialects.sqlite.pysqlite), loaded by name."""
from sqlalchemy import ForeignKey, String, create_engine, func, select
from sqlalchemy.orm import DeclarativeBase, Mapped, Session, mapped_column, relationship
from sqlalchemy.util import has_compiled_ext


class Base(DeclarativeBase):
    pass


class Author(Base):
    __tablename__ = "author"
    id: Mapped[int] = mapped_column(primary_key=True)
    name: Mapped[str] = mapped_column(String(40))
    books = relationship("Book", back_populates="author", order_by="Book.title")


class Book(Base):
    __tablename__ = "book"
    id: Mapped[int] = mapped_column(primary_key=True)
    title: Mapped[str] = mapped_column(String(80))
    author_id: Mapped[int] = mapped_column(ForeignKey("author.id"))
    author = relationship("Author", back_populates="books")


print("compiled extensions", has_compiled_ext())
engine = create_engine("sqlite://")
print("dialect", type(engine.dialect).__module__, engine.dialect.name, engine.driver)
Base.metadata.create_all(engine)
with Session(engine) as session:
    session.add_all([Author(name="Le Guin", books=[Book(title="The Dispossessed"), Book(title="Lavinia")]),
                     Author(name="Calvino", books=[Book(title="Invisible Cities")])])
    session.commit()
    for author in session.scalars(select(Author).order_by(Author.name)):
        print(author.name, [book.title for book in author.books])
    query = select(Author.name, func.count(Book.id)).join(Book).group_by(Author.name).order_by(Author.name)
    print(query.compile(engine))
    print(session.execute(query).all())
