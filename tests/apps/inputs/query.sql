SELECT a.id, b.name,COUNT(*) as n
from orders a join customers b on a.customer_id=b.id
WHERE a.total>100 group by a.id, b.name
